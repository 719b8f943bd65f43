// validator.h - (grows with its subsystem)
#ifndef PLINTH_VALIDATOR_H
#define PLINTH_VALIDATOR_H

#include "plinth/plinthbase.h"

#endif  // PLINTH_VALIDATOR_H
