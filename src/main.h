// Start-up and the GPS reader's thread entry.
#pragma once

void* usar_Receive(void*);
