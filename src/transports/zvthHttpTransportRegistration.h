// The registration of the HTTPS transport's class, for program start and end. Kept apart from zvthHttpTransport.h
// so that callers need none of the transport's declarations.
#pragma once

void zvHttpTransportRegisterClasses();
void zvHttpTransportUnregisterClasses();
