#include "leapseconds.h"
