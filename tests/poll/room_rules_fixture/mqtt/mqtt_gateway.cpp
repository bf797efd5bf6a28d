#include "engine/snapshot.h"
#include "cyclic_run.h"
