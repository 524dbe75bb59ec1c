"""Small models of the published architectures and file formats, written to a models folder.

Random weights: the tests check loading, shapes, tiling and pasting, not quality.
"""

import os
import sys
from pathlib import Path

import numpy as np
import pytest

# No test reaches a model hub.
os.environ["HF_HUB_OFFLINE"] = "1"
os.environ["TRANSFORMERS_OFFLINE"] = "1"
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "worker"))


def _onnx_pointwise(path, in_name, in_shape, out_shape, weight, bias, sigmoid=False):
    """A 1x1 convolution (optionally + sigmoid) saved as an ONNX file."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    w = np.asarray(weight, np.float32).reshape(out_shape[1], in_shape[1], 1, 1)
    b = np.asarray(bias, np.float32).reshape(out_shape[1])
    nodes = [helper.make_node("Conv", [in_name, "w", "b"], ["conv" if sigmoid else "output"])]
    if sigmoid:
        nodes.append(helper.make_node("Sigmoid", ["conv"], ["output"]))
    graph = helper.make_graph(
        nodes, "pointwise",
        [helper.make_tensor_value_info(in_name, TensorProto.FLOAT, in_shape)],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, out_shape)],
        initializer=[numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 9
    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    return path


@pytest.fixture(scope="session")
def models(tmp_path_factory):
    """A models folder holding every small model, by the names the parameters use."""
    import torch
    from spandrel.architectures.ESRGAN import ESRGAN

    folder = tmp_path_factory.mktemp("models")
    torch.manual_seed(0)
    # RealESRGAN_x2plus's layout: pixel-unshuffle by 2 in front of a x4 body.
    x2 = ESRGAN(in_nc=12, out_nc=3, num_filters=8, num_blocks=1, scale=4, shuffle_factor=2)
    torch.save({"params_ema": x2.state_dict()}, folder / "RealESRGAN_x2plus.pth")
    x4 = ESRGAN(in_nc=3, out_nc=3, num_filters=8, num_blocks=1, scale=4)
    torch.save({"params_ema": x4.state_dict()}, folder / "RealESRGAN_x4plus.pth")

    # DeepBump's interface: grey 1x1x256x256 in, 1x3x256x256 normal map in [0, 1] out.
    # This one encodes the grey value in red: out = (g, 0.5, 1).
    _onnx_pointwise(folder / "deepbump256.onnx", "input", [1, 1, 256, 256], [1, 3, 256, 256],
                    [1.0, 0.0, 0.0], [0.0, 0.5, 1.0])

    # isnet-general-use's interface: 1x3x1024x1024 in, 1x1x1024x1024 out. On a
    # premultiplied render over black the object is every pixel that is not black:
    # sigmoid(k * (R + G + B - eps)), with the input's -0.5 undone in the bias.
    k, eps = 400.0, 0.02
    _onnx_pointwise(folder / "isnet.onnx", "input_image", [1, 3, 1024, 1024], [1, 1, 1024, 1024],
                    [k, k, k], [k * (1.5 - eps)], sigmoid=True)
    (folder / "not-onnx.onnx").write_bytes(b"this is not a protobuf")
    (folder / "truncated.pth").write_bytes((folder / "RealESRGAN_x2plus.pth").read_bytes()[:500])
    torch.save({"conv.weight": torch.zeros(3, 3, 1, 1)}, folder / "unknown-arch.pth")
    torch.save({"params_ema": x2.state_dict()}, folder / "isnet-torch.pth")
    return folder


@pytest.fixture(scope="session")
def gfpgan_folder(tmp_path_factory):
    """GFPGANv1.3's architecture (fixed at 512 in spandrel, so full size) with random weights."""
    import torch
    from spandrel.architectures.GFPGAN import GFPGAN

    folder = tmp_path_factory.mktemp("gfpgan")
    torch.manual_seed(0)
    net = GFPGAN(out_size=512, num_style_feat=512, channel_multiplier=2, decoder_load_path=None,
                 fix_decoder=False, num_mlp=8, input_is_latent=True, different_w=True, narrow=1,
                 sft_half=True)
    torch.save({"params_ema": net.state_dict()}, folder / "GFPGANv1.3.pth")
    return folder


@pytest.fixture(scope="session")
def tiny_dpt(models):
    """A random DPT saved with save_pretrained under <models>/tiny/dpt, as a hub copy would be."""
    import torch
    from transformers import DPTConfig, DPTForDepthEstimation, DPTImageProcessor

    torch.manual_seed(0)
    config = DPTConfig(image_size=32, patch_size=16, hidden_size=32, fusion_hidden_size=32,
                       num_hidden_layers=2, backbone_out_indices=[0, 1, 2, 3],
                       num_attention_heads=4, intermediate_size=37, is_hybrid=False,
                       neck_hidden_sizes=[16, 32])
    target = models / "tiny" / "dpt"
    DPTForDepthEstimation(config).save_pretrained(target)
    DPTImageProcessor(size={"height": 32, "width": 32}, keep_aspect_ratio=False).save_pretrained(target)
    return "tiny/dpt"
