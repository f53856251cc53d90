#include "chain/transaction.h"
