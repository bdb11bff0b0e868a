// SITE TRAFFIC: the whole site's files, megabytes and speed per period and
// direction, summed over every account and every stat section.
#pragma once

void site_traffic(int code);
