#include "mqtt/mqtt_client.h"
#include "config/mqtt_settings.h"
