#include "core/std_string.h"

// Compiled once here so that every member of the 8-bit string type is checked and shared.
template class CStdStrT<char>;
