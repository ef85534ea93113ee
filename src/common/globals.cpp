// Storage for the process-wide buffers and settings declared in globals.h.
#include "common/globals.h"

char work_path[path_size];
char tree_path[] = "D:/DirTree.kiv";
std::FILE* open_stream;

char current_drive;
int dbcs_active;
int status_width;
int terminal_output;
int terminal_errors;
int nearer_rank;
int no_waiting;
const char* calling_shell;
int list_mode;
int live_scan;
