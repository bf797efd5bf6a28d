#include "config/variables.h"
#include "config/options.h"
#include "console/report.h"
#include "metrics/exposition.h"
