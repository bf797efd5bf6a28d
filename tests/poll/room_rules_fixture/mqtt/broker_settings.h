#include "mqtt/mqtt_client.h"
#include "config/variables.h"
