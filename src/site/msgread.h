// Reading, keeping and purging one's own messages, and the test whether any
// wait. Renames and removals run as root: the files belong to whoever sent
// the first message.
#pragma once

void read_msgs(int code, int unread);
void save_msgs(int code);
void del_msgs();
