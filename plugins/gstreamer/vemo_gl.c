/*
 * Keeps both elements on desktop OpenGL: one function narrows the APIs a display may choose, the
 * other rejects a context of any other API with a bus error.
 */
#include "vemo_gl.h"

void vemo_gl_prefer_desktop(GstGLDisplay *display) {
    if (display) gst_gl_display_filter_gl_api(display, VEMO_GL_DESKTOP_APIS);
}

gboolean vemo_gl_check_desktop(GstElement *element, GstGLContext *context) {
    GstGLAPI api = gst_gl_context_get_gl_api(context);
    if (api & VEMO_GL_DESKTOP_APIS) return TRUE;
    /* The API's name is allocated only for the message, and freed once it is posted. */
    gchar *name = gst_gl_api_to_string(api);
    GST_ELEMENT_ERROR(element, RESOURCE, SETTINGS,
                      ("vemo shares textures only in a desktop OpenGL context, and GStreamer's is %s", name),
                      ("Run with GST_GL_API=opengl3 (or opengl) so that GStreamer's GL elements "
                       "make a desktop OpenGL context."));
    g_free(name);
    return FALSE;
}
