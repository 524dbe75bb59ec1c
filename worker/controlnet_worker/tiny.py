"""A model set of random weights, small enough to generate with in a test, saved and loaded
exactly as downloaded models are: a base pipeline folder, ControlNets, LoRAs, a
textual-inversion embedding, a single-file checkpoint of the base, an inpainting model (its
UNet takes the 9 channels of the real one) as a folder and as a single file and a latent 2x upscaler sharing the base's VAE."""

import json
import os
import string

import torch

TOKEN = "<tiny-style>"

# Conv layers whose zero initialisation would make a fresh ControlNet change nothing.
_ZERO_CONVS = ("controlnet_down_blocks", "controlnet_mid_block")


def _vocab():
    # Every character alone and word-final, so that any prompt tokenises to something of its own
    # and two prompts give two conditionings.
    tokens = ["<|startoftext|>", "<|endoftext|>", "<unk>"]
    for ch in string.ascii_lowercase + string.digits + string.punctuation:
        tokens += [ch, ch + "</w>"]
    return {t: i for i, t in enumerate(dict.fromkeys(tokens))}


def write_tokenizer(folder):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "vocab.json"), "w") as f:
        json.dump(_vocab(), f)
    with open(os.path.join(folder, "merges.txt"), "w") as f:
        f.write("#version: 0.2\n")
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"model_max_length": 77, "tokenizer_class": "CLIPTokenizer", "unk_token": "<unk>",
                   "bos_token": "<|startoftext|>", "eos_token": "<|endoftext|>",
                   "pad_token": "<|endoftext|>"}, f)


def _base_components(folder):
    from diffusers import AutoencoderKL, PNDMScheduler, UNet2DConditionModel
    from transformers import CLIPTextConfig, CLIPTextModel, CLIPTokenizer

    torch.manual_seed(0)
    unet = UNet2DConditionModel(block_out_channels=(4, 8), layers_per_block=2, sample_size=32,
                                in_channels=4, out_channels=4,
                                down_block_types=("DownBlock2D", "CrossAttnDownBlock2D"),
                                up_block_types=("CrossAttnUpBlock2D", "UpBlock2D"),
                                cross_attention_dim=32, norm_num_groups=1)
    torch.manual_seed(0)
    # Four blocks, so that latents are an eighth of the picture as with the real models (and a
    # render-sized picture costs little attention).
    vae = AutoencoderKL(block_out_channels=[4, 8, 8, 8], in_channels=3, out_channels=3,
                        down_block_types=["DownEncoderBlock2D"] * 4,
                        up_block_types=["UpDecoderBlock2D"] * 4, latent_channels=4, norm_num_groups=2)
    torch.manual_seed(0)
    vocab = _vocab()
    text_encoder = CLIPTextModel(CLIPTextConfig(
        bos_token_id=vocab["<|startoftext|>"], eos_token_id=vocab["<|endoftext|>"],
        pad_token_id=vocab["<|endoftext|>"], hidden_size=32, intermediate_size=37,
        layer_norm_eps=1e-05, num_attention_heads=4, num_hidden_layers=5, vocab_size=len(vocab)))
    write_tokenizer(os.path.join(folder, "tokenizer"))
    tokenizer = CLIPTokenizer.from_pretrained(os.path.join(folder, "tokenizer"))
    # The scheduler SD 1.5 ships with (PNDM), so that eta's handling is what it is there.
    scheduler = PNDMScheduler(beta_start=0.00085, beta_end=0.012, beta_schedule="scaled_linear",
                              skip_prk_steps=True, set_alpha_to_one=False, steps_offset=1)
    return dict(unet=unet, vae=vae, text_encoder=text_encoder, tokenizer=tokenizer,
                scheduler=scheduler, safety_checker=None, feature_extractor=None,
                requires_safety_checker=False)


def _controlnet(seed):
    from diffusers import ControlNetModel

    torch.manual_seed(0)
    net = ControlNetModel(block_out_channels=(4, 8), layers_per_block=2, in_channels=4,
                          down_block_types=("DownBlock2D", "CrossAttnDownBlock2D"),
                          cross_attention_dim=32, conditioning_embedding_out_channels=(8, 8, 16, 32),
                          norm_num_groups=1)
    generator = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, module in net.named_modules():
            if name.startswith(_ZERO_CONVS) and isinstance(module, torch.nn.Conv2d):
                module.weight.copy_(torch.randn(module.weight.shape, generator=generator))
                module.bias.fill_(1.0)
        conv = net.controlnet_cond_embedding.conv_out
        conv.weight.copy_(torch.randn(conv.weight.shape, generator=generator) * 0.1)
    return net


def _inpainting(pipe, folder):
    """The base with a 9-channel UNet (latents, mask, masked picture's latents), saved whole as
    the published inpainting model is."""
    from diffusers import StableDiffusionInpaintPipeline, UNet2DConditionModel

    torch.manual_seed(1)
    unet = UNet2DConditionModel.from_config(dict(pipe.unet.config, in_channels=9))
    inpaint = StableDiffusionInpaintPipeline(**dict(pipe.components, unet=unet),
                                             requires_safety_checker=False)
    inpaint.save_pretrained(folder)
    return inpaint


def _latent_upscaler(pipe, folder):
    """sd-x2-latent-upscaler's layout, after diffusers' own tests: a k-diffusion UNet taking the
    noisy latents and the low-resolution ones (4 + 4 channels), conditioned on the pooled text
    embedding; the base's VAE, so that the first pass's latents mean the same to it."""
    from diffusers import EulerDiscreteScheduler, StableDiffusionLatentUpscalePipeline, UNet2DConditionModel

    torch.manual_seed(2)
    width = pipe.text_encoder.config.hidden_size
    unet = UNet2DConditionModel(
        act_fn="gelu", attention_head_dim=8, norm_num_groups=None,
        # The k-blocks' norms take groups of 32 channels, hence no narrower.
        block_out_channels=[32, 32, 64, 64], time_cond_proj_dim=128 + width,
        conv_in_kernel=1, conv_out_kernel=1, cross_attention_dim=width,
        down_block_types=("KDownBlock2D",) + ("KCrossAttnDownBlock2D",) * 3,
        in_channels=8, mid_block_type=None, only_cross_attention=False, out_channels=5,
        resnet_time_scale_shift="scale_shift", time_embedding_type="fourier",
        timestep_post_act="gelu", up_block_types=("KCrossAttnUpBlock2D",) * 3 + ("KUpBlock2D",))
    StableDiffusionLatentUpscalePipeline(
        vae=pipe.vae, text_encoder=pipe.text_encoder, tokenizer=pipe.tokenizer, unet=unet,
        scheduler=EulerDiscreteScheduler(prediction_type="sample")).save_pretrained(folder)


def _lora(pipe, folder, seed):
    from diffusers import StableDiffusionPipeline
    from peft import LoraConfig
    from peft.utils import get_peft_model_state_dict

    torch.manual_seed(seed)
    config = LoraConfig(r=4, lora_alpha=4, init_lora_weights=False,
                        target_modules=["to_q", "to_k", "to_v", "to_out.0"])
    text_config = LoraConfig(r=4, lora_alpha=4, init_lora_weights=False,
                             target_modules=["q_proj", "k_proj", "v_proj", "out_proj"])
    pipe.unet.add_adapter(config, adapter_name="made")
    pipe.text_encoder.add_adapter(text_config, adapter_name="made")
    StableDiffusionPipeline.save_lora_weights(
        folder, unet_lora_layers=get_peft_model_state_dict(pipe.unet, adapter_name="made"),
        text_encoder_lora_layers=get_peft_model_state_dict(pipe.text_encoder, adapter_name="made"),
        safe_serialization=True)
    pipe.unet.delete_adapters("made")
    pipe.text_encoder.delete_adapter("made")


# Single file: diffusers' names back to the original layout its single-file loader converts from.
_RESNET = [("norm1", "in_layers.0"), ("conv1", "in_layers.2"), ("norm2", "out_layers.0"),
           ("conv2", "out_layers.3"), ("time_emb_proj", "emb_layers.1"),
           ("conv_shortcut", "skip_connection")]
_UNET_LAYERS = {"time_embedding.linear_1": "time_embed.0", "time_embedding.linear_2": "time_embed.2",
                "conv_in": "input_blocks.0.0", "conv_norm_out": "out.0", "conv_out": "out.2"}
_VAE_LAYERS = {"conv_norm_out": "norm_out"}
_VAE_ATTENTION = [("group_norm", "norm"), ("to_q", "q"), ("to_k", "k"), ("to_v", "v"),
                  ("to_out.0", "proj_out")]


def _resnet(rest):
    for new, old in _RESNET:
        if rest.startswith(new + "."):
            return old + rest[len(new):]
    return rest


def _unet_key(key, config):
    per = config["layers_per_block"] + 1
    parts = key.split(".")
    for width in (1, 2):
        head = ".".join(parts[:width])
        if head in _UNET_LAYERS:
            return _UNET_LAYERS[head] + "." + ".".join(parts[width:])
    if parts[0] == "down_blocks":
        block, kind, layer, rest = int(parts[1]), parts[2], int(parts[3]), ".".join(parts[4:])
        if kind == "downsamplers":
            return "input_blocks.%d.0.op.%s" % (1 + block * per + per - 1, rest.split(".", 1)[1])
        index = 1 + block * per + layer
        return ("input_blocks.%d.0.%s" % (index, _resnet(rest)) if kind == "resnets"
                else "input_blocks.%d.1.%s" % (index, rest))
    if parts[0] == "mid_block":
        layer, rest = int(parts[2]), ".".join(parts[3:])
        return ("middle_block.%d.%s" % (2 * layer, _resnet(rest)) if parts[1] == "resnets"
                else "middle_block.1.%s" % rest)
    if parts[0] == "up_blocks":
        block, kind, layer, rest = int(parts[1]), parts[2], int(parts[3]), ".".join(parts[4:])
        if kind == "upsamplers":
            attention = "CrossAttn" in config["up_block_types"][block]
            return "output_blocks.%d.%d.%s" % (block * per + per - 1, 2 if attention else 1, rest)
        index = block * per + layer
        return ("output_blocks.%d.0.%s" % (index, _resnet(rest)) if kind == "resnets"
                else "output_blocks.%d.1.%s" % (index, rest))
    raise KeyError(key)


def _vae_key(key, config):
    side, parts = key.split(".", 1)[0], key.split(".")[1:]
    head = parts[0]
    if head in ("conv_in", "conv_out", "conv_norm_out"):
        return "%s.%s.%s" % (side, _VAE_LAYERS.get(head, head), parts[1])
    if head == "mid_block":
        layer, rest = int(parts[2]), ".".join(parts[3:])
        if parts[1] == "resnets":
            return "%s.mid.block_%d.%s" % (side, layer + 1, rest.replace("conv_shortcut", "nin_shortcut"))
        for new, old in _VAE_ATTENTION:
            if rest.startswith(new + "."):
                rest = old + rest[len(new):]
                break
        return "%s.mid.attn_1.%s" % (side, rest)
    block, kind = int(parts[1]), parts[2]
    if side == "decoder":
        block = len(config["up_block_types"]) - 1 - block
    name = "down" if side == "encoder" else "up"
    if kind in ("downsamplers", "upsamplers"):
        return "%s.%s.%d.%ssample.%s" % (side, name, block, name, ".".join(parts[4:]))
    rest = ".".join(parts[3:]).replace("conv_shortcut", "nin_shortcut")
    return "%s.%s.%d.block.%s" % (side, name, block, rest)


def single_file_state_dict(pipe):
    state = {}
    for key, value in pipe.unet.state_dict().items():
        state["model.diffusion_model." + _unet_key(key, pipe.unet.config)] = value
    for key, value in pipe.vae.state_dict().items():
        if key.startswith(("quant_conv", "post_quant_conv")):
            state["first_stage_model." + key] = value
        else:
            state["first_stage_model." + _vae_key(key, pipe.vae.config)] = value
    for key, value in pipe.text_encoder.state_dict().items():
        # The original layout keeps CLIP's "text_model." level, which transformers 5 drops.
        if not key.startswith("text_model."):
            key = "text_model." + key
        state["cond_stage_model.transformer." + key] = value
    return {k: v.contiguous() for k, v in state.items()}


def _check_single_file(state, pipe):
    # The file is only worth testing with if diffusers' own conversion gives the weights back.
    from diffusers.loaders.single_file_utils import convert_ldm_unet_checkpoint, convert_ldm_vae_checkpoint

    for converted, model in ((convert_ldm_unet_checkpoint(state, pipe.unet.config), pipe.unet),
                             (convert_ldm_vae_checkpoint(state, pipe.vae.config), pipe.vae)):
        expected = model.state_dict()
        if set(converted) != set(expected) or any(not torch.equal(converted[k], expected[k])
                                                  for k in expected):
            raise RuntimeError("single-file layout of %s does not convert back"
                               % type(model).__name__)


def build(folder):
    """Writes the tiny set into folder (made if missing) and returns a dict of its paths."""
    from diffusers import StableDiffusionPipeline
    from safetensors.torch import save_file

    folder = os.path.abspath(folder)
    paths = {"base": os.path.join(folder, "base"),
             "controlnet": os.path.join(folder, "controlnet-a"),
             "extra_controlnet": os.path.join(folder, "controlnet-b"),
             "lora": os.path.join(folder, "lora-a"),
             "extra_lora": os.path.join(folder, "lora-b", "style.safetensors"),
             "textual_inversion": os.path.join(folder, "embedding", "learned_embeds.safetensors"),
             "single_file": os.path.join(folder, "base-single.safetensors"),
             "inpainting": os.path.join(folder, "inpainting"),
             "inpainting_single_file": os.path.join(folder, "inpainting-single.safetensors"),
             "latent_upscaler": os.path.join(folder, "latent-upscaler"),
             "token": TOKEN}
    os.makedirs(folder, exist_ok=True)
    pipe = StableDiffusionPipeline(**_base_components(paths["base"]))
    pipe.save_pretrained(paths["base"])
    # Before any adapter wraps the layers it would rename.
    state = single_file_state_dict(pipe)
    _check_single_file(state, pipe)
    save_file(state, paths["single_file"])
    save_file(single_file_state_dict(_inpainting(pipe, paths["inpainting"])),
              paths["inpainting_single_file"])
    _latent_upscaler(pipe, paths["latent_upscaler"])
    _controlnet(1).save_pretrained(paths["controlnet"])
    _controlnet(2).save_pretrained(paths["extra_controlnet"])
    _lora(pipe, paths["lora"], 1)
    _lora(pipe, os.path.dirname(paths["extra_lora"]), 2)
    os.replace(os.path.join(os.path.dirname(paths["extra_lora"]), "pytorch_lora_weights.safetensors"),
               paths["extra_lora"])
    os.makedirs(os.path.dirname(paths["textual_inversion"]), exist_ok=True)
    generator = torch.Generator().manual_seed(3)
    save_file({TOKEN: torch.randn(1, pipe.text_encoder.config.hidden_size, generator=generator) * 4},
              paths["textual_inversion"])
    with open(os.path.join(folder, "tiny.json"), "w") as f:
        json.dump(paths, f, indent=1)
    return paths


def load_paths(folder):
    with open(os.path.join(folder, "tiny.json")) as f:
        return json.load(f)
