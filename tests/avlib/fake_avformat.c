/* An avformat that exports only its version function. */
#include <libavformat/version.h>

unsigned avformat_version(void) { return LIBAVFORMAT_VERSION_INT; }
