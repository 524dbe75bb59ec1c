"""A ControlNet's conditioning embedding, run once a call instead of once a step.

diffusers prepares the control image once before the denoising loop and hands the same tensor
to the ControlNet at every step, which embeds it again each time: eight convolutions at the
image's full size, on an input that never changes. Within one call the embedding of that same
tensor is kept and handed back, the same numbers the network would make again, so the picture
is unchanged to the bit. A new tensor (another call, a net that flips its channels) is
embedded afresh, and nothing is kept after the call.
"""

import contextlib


class EmbedCount:
    """How often an engine's calls computed an embedding, for the tests and the benchmark."""

    def __init__(self):
        self.computed = 0


def _once(forward, count):
    kept = {}

    def embed(condition, *args, **kwargs):
        if args or kwargs:  # a call of another shape than diffusers' own: left alone
            return forward(condition, *args, **kwargs)
        # Identity, not value: inference tensors keep no version counter, and the pipeline
        # never writes into its prepared image. The reference held keeps the id unique.
        if kept.get("input") is condition:
            return kept["output"]
        output = forward(condition)
        count.computed += 1
        kept.update(input=condition, output=output)
        return output

    return embed


@contextlib.contextmanager
def embedded_once(controlnets, count):
    """Within the block, each of `controlnets` embeds a given control tensor once; `count`
    (an EmbedCount) counts the embeddings made."""
    modules = [getattr(net, "controlnet_cond_embedding", None) for net in controlnets]
    modules = [m for m in modules if m is not None]
    # An instance attribute shadows the class's forward; one set already (an offload hook of
    # accelerate's) is wrapped and put back.
    saved = [m.__dict__.get("forward") for m in modules]
    for module in modules:
        module.forward = _once(module.forward, count)
    try:
        yield
    finally:
        for module, previous in zip(modules, saved):
            if previous is None:
                del module.forward
            else:
                module.forward = previous
