#include "engine/snapshot.h"
#include "mqtt/mqtt_gateway.h"
#include "metrics/exposition.h"
