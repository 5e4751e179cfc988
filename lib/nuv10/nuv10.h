/* Public interface of the NUV10 packet library. */
#ifndef PAKVERT_NUV10_H
#define PAKVERT_NUV10_H

#include "platform.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* PAKVERT_NUV10_H */
