// The user record: defaults, deep copy and the mask chain.
#include "accounts/userrec.h"

#include "process/hooks.h"
#include "process/log.h"
#include "process/util.h"

#include <cstdlib>
#include <cstring>

user_rec uf;
user_rec ug;
char newusername[25];
char defhomedir[255];

// next is read before each node is deleted; the chain ends null so a second call frees nothing.
static void free_masks(user_rec *u) {
    mask_node *m = u->masks;
    while (m) {
        mask_node *next = m->next;
        delete m;
        m = next;
    }
    u->masks = nullptr;
}

void init_user(user_rec *u) {
    // The chain pointer is set first because clear_user_struct frees whatever chain masks points
    // to, and raw memory holds no valid one.
    u->masks = nullptr;
    clear_user_struct(u);
}

void clear_user_struct(user_rec *u) {
    free_masks(u);
    // The memset comes after the chain is freed; afterwards section 0's ratio is 3 and every other
    // section's is -1, which effective_ratio reads as section 0's.
    memset(static_cast<void *>(u), 0, sizeof *u);
    u->idle_time = -1;
    set_field(u->tagline, "No TagLine Set");
    set_field(u->startup_dir, "/");
    u->max_logins = 1;
    u->max_sim_downloads = -1;
    u->max_sim_uploads = -1;
    for (int s = 0; s < MAX_SECTIONS; ++s) u->sections[s].ratio = s == 0 ? 3 : -1;
}

mask_node *add_mask(user_rec *u, const char *mask, int is_hostname) {
    mask_node *node = new mask_node{};
    kv_strncpy(node->mask, mask, sizeof node->mask);
    node->is_hostname = is_hostname;
    // Walks to the last next pointer so masks keep the order of the file.
    mask_node **tail = &u->masks;
    while (*tail) tail = &(*tail)->next;
    *tail = node;
    return node;
}

int copy_user(user_rec *dst, const user_rec *src) {
    if (!dst) my_assert_fail("dst", __FILE__, __LINE__, __func__);
    if (!src) my_assert_fail("src", __FILE__, __LINE__, __func__);
    if (src == dst) my_assert_fail("src != dst", __FILE__, __LINE__, __func__);
    clear_user_struct(dst);
    // The memcpy also copies src's chain pointer; it is reset before the rebuild so dst never
    // shares or frees src's nodes, and empty (deleted) masks are dropped.
    memcpy(static_cast<void *>(dst), src, sizeof *dst);
    dst->masks = nullptr;
    for (const mask_node *m = src->masks; m; m = m->next)
        if (m->mask[0]) add_mask(dst, m->mask, m->is_hostname);
    return 0;
}

namespace {
environ_account session_user_fields() {
    return {uf.name, uf.flags, uf.tagline, uf.groups[0], uf.private_groups[0], uf.sections[0].ratio};
}
// Hook programs see the session user's fields (process/hooks.h).
const bool s_environ_installed = (set_environ_account_source(session_user_fields), true);
} // namespace
