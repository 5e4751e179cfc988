#include "nuv10.h"
