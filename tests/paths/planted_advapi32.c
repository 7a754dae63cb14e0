/* A stand-in for advapi32 that someone put beside an executable: its generator gives 0xA5
   bytes only. The launcher must never load it. */
#include <windows.h>

__declspec(dllexport) BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length) {
    for (ULONG i = 0; i < length; ++i) ((unsigned char*)buffer)[i] = 0xA5;
    return TRUE;
}
