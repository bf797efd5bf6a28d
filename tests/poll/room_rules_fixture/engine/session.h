#include "config/variables.h"
#include "config/options.h"
#include "console/report.h"
