"""The module the controlNet driver imports: the reference callbacks of the package
controlnet_callbacks beside it, whose docstring says what they write and how to write your own.

The driver looks render_setup, receive_bucket, render_finished (and receive_scene_data, which is
optional for a module) up on this module at every call.
"""
from controlnet_callbacks import *  # noqa: F401,F403
