// Walks over the user account files of the users directory.
#pragma once
#include <functional>
#include <string>
#include <sys/stat.h>

// <datapath>/users
std::string users_dir();
// Every loadable user account file (templates and lock files passed over)
// whose status `wanted` accepts, loaded into ug in turn. False when the
// users directory cannot be opened.
bool for_each_user(const std::function<bool(const struct stat &)> &wanted, const std::function<void()> &fn);
