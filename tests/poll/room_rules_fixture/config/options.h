#include "line/link_settings.h"
#include "mqtt/broker_settings.h"
#include "line/serial_line.h"
#include "mqtt/mqtt_client.h"
