#include "../shared/handover_cases.h"
