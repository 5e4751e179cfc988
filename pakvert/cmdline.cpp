#include "pakvert.h"
