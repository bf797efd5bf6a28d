#include "mqtt/mqtt_client.h"
#include "mqtt/broker_settings.h"
#include "config/mqtt_settings.h"
