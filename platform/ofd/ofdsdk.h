/* Writes OFD packages (the open fixed-layout document format) made of image
 * pages. Handles are opaque; the package owns its document, pages, layers and
 * objects and frees them in OFD_Package_Destroy. Every function accepts a null
 * handle and then does nothing (or returns null / non-zero).
 *
 * Lengths are millimetres. Paths are wide-character strings, one code point
 * per wchar_t; a byte of a name that is not part of valid UTF-8 is carried as
 * U+DC00 + byte (ofdpath.h converts). The image bytes given to OFD_ImageObject_SetImageFromBuf are
 * copied out before it returns. */
#ifndef OFDSDK_H
#define OFDSDK_H

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _OFD_PACKAGE _OFD_PACKAGE;
typedef struct _OFD_DOCUMENT _OFD_DOCUMENT;
typedef struct _OFD_PAGE _OFD_PAGE;
typedef struct _OFD_LAYER _OFD_LAYER;
typedef struct _OFD_PAGEOBJECT _OFD_PAGEOBJECT;

/* Page area kinds for OFD_Page_SetPageArea. */
enum {
    OFD_AREA_PHYSICAL = 1,
    OFD_AREA_APPLICATION = 2,
    OFD_AREA_CONTENT = 3,
    OFD_AREA_BLEED = 4
};

/* Image type codes for OFD_ImageObject_SetImageFromBuf. The stored kind is
 * always taken from the bytes themselves; the code is only the caller's
 * label. */
enum {
    OFD_IMAGE_BMP = 1,
    OFD_IMAGE_JPEG = 2,
    OFD_IMAGE_TGA_TIFF = 4
};

/* Results of OFD_ImageObject_SetImageFromFile and ..FromBuf. */
enum {
    OFD_OK = 0,
    OFD_ERROR_IMAGE = -1,   /* missing, unreadable, damaged or unsupported */
    OFD_ERROR_WRITE = -2,   /* the package could not be written; errno says why */
    OFD_ERROR_CHANGED = -3  /* the image file was written while it was read */
};

/* 0 when `config_folder` is an existing, readable folder, non-zero otherwise.
 * `key` is accepted and not used. */
int OFD_Init(const char* key, const char* config_folder);
void OFD_Destroy(void);

/* Null when the path is not valid, its folder is not writable, or something
 * other than a regular file is there (a link is refused, not followed).
 * Nothing is written at `path` before OFD_Package_Save. */
_OFD_PACKAGE* OFD_Package_Create(const wchar_t* path);
/* One document per package; a second call returns null. */
_OFD_DOCUMENT* OFD_Package_AddDocument(_OFD_PACKAGE* package);
_OFD_PAGE* OFD_Document_AddPage(_OFD_DOCUMENT* document);
_OFD_LAYER* OFD_Page_AddLayer(_OFD_PAGE* page);
/* Kinds 1..4; a rectangle that is not finite or not of positive size is
 * ignored. A page given no physical area is 210 x 297. */
void OFD_Page_SetPageArea(_OFD_PAGE* page, int kind, float x, float y, float width, float height);
_OFD_PAGEOBJECT* OFD_Layer_AddImageObject(_OFD_LAYER* layer);
/* Without a boundary an object covers the page's physical area. */
void OFD_PageObject_SetBoundary(_OFD_PAGEOBJECT* object, float x, float y, float width, float height);
/* Six values a b c d e f; without one the image fills its boundary. */
void OFD_PageObject_SetCTM(_OFD_PAGEOBJECT* object, const float* ctm);
/* JPEG and PNG are stored unchanged; BMP, TIFF and TGA are stored as PNG.
 * OFD_OK on success; on failure the object keeps no image and is left out of
 * the page. After OFD_ERROR_WRITE the package can't be saved any more, nor
 * after OFD_ERROR_CHANGED when the change was met while a JPEG or PNG file
 * was copied into it (a later call then fails as after OFD_ERROR_WRITE). */
int OFD_ImageObject_SetImageFromFile(_OFD_PAGEOBJECT* object, const wchar_t* path);
int OFD_ImageObject_SetImageFromBuf(_OFD_PAGEOBJECT* object, const void* data, int size, int type);

/* Writes the package at the path given to OFD_Package_Create (through a
 * temporary file beside it, renamed at the end; an existing file there is
 * replaced only by a complete package). 0 on success; a package without
 * pages writes nothing and fails; after a failed write errno says why. */
int OFD_Package_Save(_OFD_PACKAGE* package);
/* Nonzero when the package's write failed at the making of a name (its
 * temporary file's create, or the rename onto a path where no file was),
 * not at a write to a file that exists. */
int OFD_Package_NewNameFailed(const _OFD_PACKAGE* package);
void OFD_Page_Close(_OFD_PAGE* page);
void OFD_Document_Close(_OFD_DOCUMENT* document);
/* Frees the package; an unsaved package leaves nothing behind. */
void OFD_Package_Destroy(_OFD_PACKAGE* package);

#ifdef __cplusplus
}
#endif

#endif
