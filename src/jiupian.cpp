#include "jiupian.h"
