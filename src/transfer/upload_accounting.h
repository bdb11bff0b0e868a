// The post-upload step: the post_check hook decides whether an upload
// stays; an accepted file is marked complete, enters the directory log and
// pays credits by the uploader's ratio.
#pragma once
#include <cstdint>

void testfile(int keep_on_error);
