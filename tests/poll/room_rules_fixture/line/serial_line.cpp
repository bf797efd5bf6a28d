#include "modbus_rtu.h"
#include "config/variables.h"
