"""The prompt's encoding, kept between jobs: a shot's frames share their prompt and models, so
the text encoder runs once for all of them. The pipeline then takes the tensors
(prompt_embeds=, negative_prompt_embeds=) and makes the same picture as from the prompt, since
it would have run the same encode_prompt on the same text encoder."""

from collections import OrderedDict

# Enough for the prompts a session goes back and forth between; an SD 1.5 encoding is 77 x 768.
KEEP = 8


class PromptCache:
    def __init__(self, keep=KEEP):
        self.keep = keep
        self.encodes = 0  # the text encoder's runs, for the tests and the benchmark
        self._kept = OrderedDict()

    def clear(self):
        self._kept.clear()

    def embeddings(self, pipe, key, prompt, negative_prompt, guidance):
        """(prompt_embeds, negative_prompt_embeds or None) of the job. `key` names what the text
        encoder's output depends on beside the text: the base model, the LoRAs at their
        weights (their text-encoder layers) and the textual inversion (its tokens)."""
        cfg = guidance > 1 and pipe.unet.config.time_cond_proj_dim is None
        key = (key, prompt, negative_prompt, cfg)
        if key in self._kept:
            self._kept.move_to_end(key)
            return self._kept[key]
        # The pipeline's own call, as it makes it from the prompt (no lora_scale: PEFT's
        # adapters carry their weights; no clip_skip).
        encoded = pipe.encode_prompt(prompt, pipe._execution_device, 1, cfg,
                                     negative_prompt=negative_prompt)
        self.encodes += 1
        self._kept[key] = encoded
        while len(self._kept) > self.keep:
            self._kept.popitem(last=False)
        return encoded


def encoder_key(base_key, loras, embedding):
    """What besides the text decides the encoding: the base model, the adapters and weights
    set (as _loras returns them), the textual inversion and its tokens."""
    return (base_key,
            tuple((lora["adapter_name"], lora["weight"]) for lora in loras),
            None if embedding is None else (embedding["source"], tuple(embedding["tokens"])))


def use_embeddings(kwargs, cache, pipe, key):
    """Swaps the call's prompt and negative prompt for their (kept) encoding, in place; with
    no cache the pipeline encodes them itself."""
    if cache is None:
        return
    positive, negative = cache.embeddings(pipe, key, kwargs.pop("prompt"),
                                          kwargs.pop("negative_prompt", None),
                                          kwargs["guidance_scale"])
    kwargs["prompt_embeds"] = positive
    if negative is not None:
        kwargs["negative_prompt_embeds"] = negative
