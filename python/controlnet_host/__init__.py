"""Helpers for Python code that runs inside a render host of the controlNet driver.

``controlnet_host.arnold_standin`` is the renderer's Python API over the stand-in renderer;
it imports only in a process that has the stand-in renderer library loaded.
"""
