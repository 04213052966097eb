// Implemented with the signing subsystem.
#include "signing/sigv4_context.h"
