// Implemented with the signing subsystem.
#include "signing/digest.h"
