// kwelsptransport.cpp - transports on well-known names: the handle registry,
// open and close, message send and receive. Defines the library's exported
// variables.
#include "kwelsptransport.h"

#include "kwelspinternal.h"
#include "kwelspnp.h"

extern "C" {

int32_t DEBUG_FLAG = 0;
int32_t NumberOfLibraryUsers = 0;
PHANDLEMAPPER HandleMapperPtr = nullptr;
int8_t COMPLETED = 0;

} // extern "C"
