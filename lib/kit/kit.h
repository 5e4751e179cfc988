#ifndef PAKVERT_KIT_H
#define PAKVERT_KIT_H
#endif
