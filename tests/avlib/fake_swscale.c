/* A swscale with every entry point the project binds, but one major version too old. */
#include <libswscale/version.h>

unsigned swscale_version(void) { return AV_VERSION_INT(LIBSWSCALE_VERSION_MAJOR - 1, 0, 0); }
void sws_getContext(void) {}
void sws_getCachedContext(void) {}
void sws_scale(void) {}
void sws_freeContext(void) {}
void sws_alloc_context(void) {}
void sws_init_context(void) {}
void sws_scale_frame(void) {}
