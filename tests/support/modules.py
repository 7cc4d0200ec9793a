"""The wrapper's directory as a user lays it out: the wrapper, the token module and the PIN dialog module side
by side under the file names the wrapper looks for."""

import os
import shutil


def lay_out_modules(directory, wrapper, token, dialog=None):
    """Copies the modules into directory (made if missing) under their deployed names, with the wrapper's
    extension (.so or .dll); returns the wrapper's copy."""
    os.makedirs(directory, exist_ok=True)
    extension = os.path.splitext(wrapper)[1]
    for source, name in ((wrapper, "velpkknw"), (token, "velpkkn1"), (dialog, "veldlkn1")):
        if source:
            shutil.copy(source, os.path.join(directory, name + extension))
    return os.path.join(directory, "velpkknw" + extension)
