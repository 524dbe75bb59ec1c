"""No test's render hands a job to the user's own spool (ctest sets the same); a test that
tests the hand-over names a spool of its own."""
import os

os.environ.setdefault("CONTROLNET_SPOOL", "off")
