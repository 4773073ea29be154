/* The device library's control interface: plain C functions that a test process reaches
 * through dlsym once the library is preloaded. Texts and frame bytes come back in memory
 * from malloc, released with vcam_free. */
#ifndef VCAM_CONTROL_H
#define VCAM_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vcam_frame_info {
    long number;     /* the frame number stamped in the frame */
    uint32_t fourcc; /* format it was sent in */
    int width;       /* size it was made at (differs from the negotiated one on a size fault) */
    int height;
};

struct vcam_node_state {
    uint32_t fourcc; /* negotiated format and size (the node's current format) */
    int width;
    int height;
    int streaming;    /* 1 while the stream is on */
    long frames;      /* frames delivered since the node was attached */
    int open_handles; /* descriptors of the node open now */
    int buffers;      /* buffers granted at the last request, 0 when freed */
    int unplugged;    /* 1 once an unplug fault struck */
};

/* Told when cameras are plugged in or out at run time: action "add" or "remove", and the
 * umockdev device description of the nodes concerned (with their parent devices). Called
 * on the thread that plugged (the hot-plug thread for scenario timings), with no lock of
 * the library held. */
typedef void (*vcam_hotplug_hook)(void *context, const char *action, const char *description);

/* Replaces the configured nodes by those of a scenario text (an empty text removes all).
 * Relative file names in it are taken from base_dir. Returns 0, or -1 with a message in
 * error. Also empties the call log. */
int vcam_configure(const char *scenario_text, const char *base_dir, char *error, size_t error_size);
/* The umockdev device description of the configured nodes. */
char *vcam_describe(void);
/* The configured nodes' paths, separated by single spaces. */
char *vcam_nodes(void);
/* The call log, one line per call, each ending in '\n'. */
char *vcam_calls(void);
void vcam_clear_calls(void);
/* The bytes of frame `number` as node sent it; 0, or -1 when it isn't kept (the latest
 * frames of each node are). */
int vcam_frame(const char *node, long number, struct vcam_frame_info *info, unsigned char **data,
               size_t *size);
/* 0, or -1 for a node that isn't configured. */
int vcam_state(const char *node, struct vcam_node_state *state);
void vcam_free(void *p);

/* Run-time hot-plug. The hook is told of every plug and unplug (NULL: nobody is). */
void vcam_set_hotplug_hook(vcam_hotplug_hook hook, void *context);
/* Unplugs the camera of node (its metadata node goes with it); 0, or -1 if it isn't
 * plugged in. */
int vcam_unplug(const char *node);
/* Plugs a node of the scenario that is not plugged in (again) as a fresh camera. */
int vcam_plug(const char *node);
/* Adds the nodes of a scenario text to the configured ones and plugs them in; their
 * numbers must be new. 0, or -1 with a message in error. */
int vcam_plug_scenario(const char *scenario_text, const char *base_dir, char *error,
                       size_t error_size);

/* For tests of what other threads see while a call is in progress: calls inside(context)
 * with the locks held that a call on node holds (the library's and the node's). 0, or -1
 * for a node that isn't configured. */
int vcam_hold(const char *node, void (*inside)(void *context), void *context);

#ifdef __cplusplus
}
#endif

#endif
