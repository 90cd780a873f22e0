// Compiled (syntax only) against one subsystem's include view with HEADER naming a header
// of another subsystem: the layering tests expect it to be found only below the subsystem.
#include HEADER
