// The post-upload step: the post_check hook decides whether an upload
// stays; an accepted file is marked complete, enters the directory log and
// pays credits by the uploader's ratio.
#pragma once
#include <cstdint>

void testfile(int keep_on_error);
// Credits in KB that an upload of `bytes` earns at `ratio`: ratio * bytes /
// 1024, held inside the range of the credit field.
int64_t upload_credit_kb(int ratio, uint64_t bytes);
// credits + kb, held inside the range of the credit field.
int64_t add_credits(int64_t credits, int64_t kb);
