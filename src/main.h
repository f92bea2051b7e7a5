// Start-up, the GPS reader's thread entry and the orderly stop.
#pragma once

void* usar_Receive(void*);
