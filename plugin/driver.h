// The controlNet output driver: its method tables and lifecycle methods.
#pragma once

#include <cstdint>

#include "host/renderer.h"

namespace controlnet {

// Bytes per pixel of every 8-bit image of the driver: 4 when alphaMode is not
// "none", else 3. Read afresh from the node at every use.
int ChannelCount(const AtNode* node);

// The node-library record's values for the one node type of the library.
constexpr const char* kDriverName = "controlNet";
extern const AtNodeMethods kDriverNodeMethods;

// Common methods.
void node_parameters(AtList* params, AtNodeEntry* entry);
void node_initialize(AtRenderSession* render_session, AtNode* node);
void node_update(AtRenderSession* render_session, AtNode* node);
void node_finish(AtNode* node);

// Driver methods.
bool driver_supports_pixel_type(const AtNode* node, uint8_t pixel_type);
const char** driver_extension();
void driver_open(AtNode* node, AtOutputIterator* iterator, AtBBox2 display_window,
                 AtBBox2 data_window, int bucket_size);
bool driver_needs_bucket(AtNode* node, int bucket_xo, int bucket_yo, int bucket_size_x,
                         int bucket_size_y, uint16_t tid);
void driver_prepare_bucket(AtNode* node, int bucket_xo, int bucket_yo, int bucket_size_x,
                           int bucket_size_y, uint16_t tid);
void driver_process_bucket(AtNode* node, AtOutputIterator* iterator,
                           AtAOVSampleIterator* sample_iterator, int bucket_xo, int bucket_yo,
                           int bucket_size_x, int bucket_size_y, uint16_t tid);
void driver_write_bucket(AtNode* node, AtOutputIterator* iterator,
                         AtAOVSampleIterator* sample_iterator, int bucket_xo, int bucket_yo,
                         int bucket_size_x, int bucket_size_y);
void driver_close(AtNode* node, AtOutputIterator* iterator);

}  // namespace controlnet
