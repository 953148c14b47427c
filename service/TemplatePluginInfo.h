/* The descriptor a filter plug-in hands to the service: a plug-in is a shared library that exports
 * GetTemplatePluginInfo, which returns a pointer to its descriptor. The descriptor stays the plug-in's own and
 * must live as long as the library is loaded. The layout is fixed (byte offsets below, 64-bit only), so this
 * header serves plug-ins written in C as well as the loader.
 *
 * What the loader asks of a descriptor: InterfaceVersion 0x10000; Entry and MainEntry set; InitFailure null
 * (anything else means the plug-in could not set itself up); at least one of FilterEntries set. Cleanup, when
 * set, runs before the library is closed. What the entries do is the plug-in's business. */
#ifndef TARVIK_TEMPLATE_PLUGIN_INFO_H
#define TARVIK_TEMPLATE_PLUGIN_INFO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TEMPLATE_PLUGIN_INTERFACE_VERSION 0x10000
#define TEMPLATE_PLUGIN_NAME_SIZE 312

typedef void (*TemplatePluginEntry)(void);

typedef struct tagTemplatePluginInfo {
    uint32_t Reserved;                    /* 0: not read */
    uint32_t InterfaceVersion;            /* 4 */
    char Name[TEMPLATE_PLUGIN_NAME_SIZE]; /* 8: NUL-terminated, compared by FindPlugin */
    TemplatePluginEntry Entry;            /* 320: required */
    const void* InitFailure;              /* 328: must be null */
    TemplatePluginEntry Cleanup;          /* 336: optional, no arguments */
    TemplatePluginEntry Unused;           /* 344: not read */
    TemplatePluginEntry MainEntry;        /* 352: required */
    TemplatePluginEntry FilterEntries[4]; /* 360, 368, 376, 384: at least one */
} tagTemplatePluginInfo;

typedef const tagTemplatePluginInfo* (*GetTemplatePluginInfoFunction)(void);

#ifdef __cplusplus
}
#define TARVIK_LAYOUT_ASSERT(condition, text) static_assert(condition, text)
#else
#define TARVIK_LAYOUT_ASSERT(condition, text) _Static_assert(condition, text)
#endif

TARVIK_LAYOUT_ASSERT(sizeof(void*) == 8, "the descriptor's layout is the 64-bit one");
TARVIK_LAYOUT_ASSERT(offsetof(tagTemplatePluginInfo, InterfaceVersion) == 4, "descriptor layout");
TARVIK_LAYOUT_ASSERT(offsetof(tagTemplatePluginInfo, Name) == 8, "descriptor layout");
TARVIK_LAYOUT_ASSERT(offsetof(tagTemplatePluginInfo, Entry) == 320, "descriptor layout");
TARVIK_LAYOUT_ASSERT(offsetof(tagTemplatePluginInfo, InitFailure) == 328, "descriptor layout");
TARVIK_LAYOUT_ASSERT(offsetof(tagTemplatePluginInfo, Cleanup) == 336, "descriptor layout");
TARVIK_LAYOUT_ASSERT(offsetof(tagTemplatePluginInfo, Unused) == 344, "descriptor layout");
TARVIK_LAYOUT_ASSERT(offsetof(tagTemplatePluginInfo, MainEntry) == 352, "descriptor layout");
TARVIK_LAYOUT_ASSERT(offsetof(tagTemplatePluginInfo, FilterEntries) == 360, "descriptor layout");
TARVIK_LAYOUT_ASSERT(sizeof(tagTemplatePluginInfo) == 392, "descriptor layout");

#undef TARVIK_LAYOUT_ASSERT

#endif
