// STAT without an argument: who the session is and the state of its
// transfer parameters and data connection.
#pragma once

void statcmd();
