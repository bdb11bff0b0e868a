// What the command reader and the grammar record in this session's slot of
// the online table: the command start time, the command line, the TLS mark
// and the tagline.
#include "session/online_status.h"

#include "db/online_shm.h"
#include "process/util.h"
#include "session/online.h"

#include <sys/time.h>

void online_command_start() {
    online_rec *slot = my_slot();
    if (!slot) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    slot->tstart_sec = static_cast<uint32_t>(tv.tv_sec);
    slot->tstart_usec = static_cast<int32_t>(tv.tv_usec);
}

void online_set_status(const char *text) {
    if (online_rec *slot = my_slot()) set_field(slot->status, text);
}

void online_set_ssl_flag(int flag) {
    if (online_rec *slot = my_slot()) slot->ssl_flag = static_cast<uint16_t>(flag);
}

void online_set_tagline(const char *tagline) {
    if (online_rec *slot = my_slot()) set_field(slot->tagline, tagline);
}
