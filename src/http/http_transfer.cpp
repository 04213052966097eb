// Implemented with the transport subsystem.
#include "http/http_transfer.h"
