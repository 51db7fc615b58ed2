/* What both elements need of GStreamer's OpenGL: the library reads and
 * writes textures only in a desktop OpenGL context. */
#ifndef VEMO_GL_H
#define VEMO_GL_H

#include <gst/gl/gl.h>

G_BEGIN_DECLS

#define VEMO_GL_DESKTOP_APIS (GST_GL_API_OPENGL | GST_GL_API_OPENGL3)

/* Restricts the contexts a display makes to desktop OpenGL, so that GL
 * elements sharing it do not pick OpenGL ES on EGL. */
void vemo_gl_prefer_desktop(GstGLDisplay* display);

/* TRUE for a desktop OpenGL context; otherwise posts an error on the
 * element saying why and how to get one. */
gboolean vemo_gl_check_desktop(GstElement* element, GstGLContext* context);

G_END_DECLS

#endif
