"""Finding weights by name or path, and the one-line error of every step whose weights are missing or wrong."""

import os
from pathlib import Path

import pytest

from controlnet_worker.auxiliary import (
    WeightsError, find_weights, load_depth_estimator, load_face_restorer, load_normals_estimator,
    load_segmenter, load_upscaler, model_folders,
)
from controlnet_worker.auxiliary.weights import DEFAULT_MODELS_FOLDER, MODELS_ENV


def test_folders_come_from_the_environment_then_the_default(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    env = {MODELS_ENV: os.pathsep.join([str(a), "", str(b)])}
    assert model_folders(env) == [a, b, DEFAULT_MODELS_FOLDER.expanduser()]
    assert model_folders({}) == [DEFAULT_MODELS_FOLDER.expanduser()]


def test_a_name_resolves_in_folder_order_and_a_path_is_used_as_is(tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir(), second.mkdir()
    (second / "net.pth").write_bytes(b"x")
    (second / "net.safetensors").write_bytes(b"x")
    (first / "net.safetensors").write_bytes(b"x")
    # Folder order wins over extension order.
    assert find_weights("P", "net", [first, second]) == first / "net.safetensors"
    assert find_weights("P", "net.pth", [first, second]) == second / "net.pth"
    elsewhere = tmp_path / "elsewhere" / "mine.bin"
    elsewhere.parent.mkdir()
    elsewhere.write_bytes(b"x")
    assert find_weights("P", str(elsewhere), [first]) == elsewhere


def _loader(parameter):
    return {
        "ESRGanModelId": load_upscaler,
        "GPFGanModelId": load_face_restorer,
        "imageSegModelId": load_segmenter,
        "normalsModelId": load_normals_estimator,
        "depthModelId": lambda name, folders: load_depth_estimator(name, folders, local_files_only=True),
    }[parameter]


def _check_message(err, parameter, name, folders):
    text = str(err.value)
    assert "\n" not in text
    assert parameter in text and name in text
    for folder in folders:
        assert str(folder) in text
    assert err.value.parameter == parameter and err.value.name == name


PARAMETERS = ["ESRGanModelId", "GPFGanModelId", "imageSegModelId", "normalsModelId", "depthModelId"]


@pytest.mark.parametrize("parameter", PARAMETERS)
@pytest.mark.parametrize("name", ["not-there", "/no/such/place/weights.pth", ""])
def test_missing_weights_name_the_parameter_the_name_and_the_folders(tmp_path, parameter, name):
    folders = [tmp_path / "one", tmp_path / "two"]
    with pytest.raises(WeightsError) as err:
        _loader(parameter)(name, folders)
    _check_message(err, parameter, name, folders)


@pytest.mark.parametrize("parameter, name, problem", [
    ("ESRGanModelId", "truncated", "cannot read"),
    ("ESRGanModelId", "unknown-arch", "not a model spandrel knows"),
    ("GPFGanModelId", "RealESRGAN_x2plus", "not GFPGAN"),
    ("imageSegModelId", "not-onnx", "cannot read"),
    ("imageSegModelId", "deepbump256", "expected 1x3xHxW"),
    ("imageSegModelId", "isnet-torch", "supported as ONNX"),
    ("normalsModelId", "isnet", "expected 1x1xHxW"),
    ("normalsModelId", "not-onnx", "cannot read"),
])
def test_weights_that_do_not_fit_the_step_are_refused(models, parameter, name, problem):
    with pytest.raises(WeightsError) as err:
        _loader(parameter)(name, [models])
    _check_message(err, parameter, name, [models])
    assert problem in str(err.value)


def test_gfpgan_weights_are_not_an_upscaler(gfpgan_folder):
    with pytest.raises(WeightsError) as err:
        load_upscaler("GFPGANv1.3", [gfpgan_folder])
    _check_message(err, "ESRGanModelId", "GFPGANv1.3", [gfpgan_folder])
    assert "not an upscaler" in str(err.value)


def test_a_folder_that_holds_no_depth_model_is_refused(tmp_path):
    from transformers import BertConfig, BertModel

    BertModel(BertConfig(hidden_size=8, num_hidden_layers=1, num_attention_heads=2,
                         intermediate_size=8, vocab_size=10)).save_pretrained(tmp_path / "bert")
    with pytest.raises(WeightsError) as err:
        load_depth_estimator("bert", [tmp_path], local_files_only=True)
    _check_message(err, "depthModelId", "bert", [tmp_path])
