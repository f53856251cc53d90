#include "consensus/pos.h"
