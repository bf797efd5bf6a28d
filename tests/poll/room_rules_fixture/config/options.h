#include "line/link_settings.h"
#include "line/serial_line.h"
