// Whether the OFD library initialises with the program's configuration folder.
#pragma once

// Calls OFD_Init("", <configuration folder>) and then OFD_Destroy; true when
// OFD_Init returned 0.
bool ofdAvailable();
