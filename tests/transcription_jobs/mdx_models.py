#!/usr/bin/python3
"""Stand-ins for the vocal-isolation model, written with python3-onnx: the
input "input" of shape [1, 4, 3072, 256] and one float output.

    mdx_models.py OUTDIR

writes OUTDIR/identity/UVR-MDX-NET-Voc_FT.onnx (the spectrum unchanged) and
OUTDIR/short/UVR-MDX-NET-Voc_FT.onnx (the flattened spectrum without its
last value), each beside a config.json.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SHAPE = [1, 4, 3072, 256]
TOTAL = 4 * 3072 * 256


def save(folder, graph):
    os.makedirs(folder, exist_ok=True)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="halvex-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, "UVR-MDX-NET-Voc_FT.onnx"))
    with open(os.path.join(folder, "config.json"), "w") as f:
        f.write("{}\n")


def main(out):
    x = helper.make_tensor_value_info("input", TensorProto.FLOAT, SHAPE)
    y = helper.make_tensor_value_info("output", TensorProto.FLOAT, SHAPE)
    save(os.path.join(out, "identity"),
         helper.make_graph([helper.make_node("Identity", ["input"], ["output"])], "identity", [x], [y]))

    flat = helper.make_tensor_value_info("output", TensorProto.FLOAT, [TOTAL - 1])
    inits = [numpy_helper.from_array(np.array([-1], dtype=np.int64), "flat_shape"),
             numpy_helper.from_array(np.array([0], dtype=np.int64), "starts"),
             numpy_helper.from_array(np.array([TOTAL - 1], dtype=np.int64), "ends")]
    nodes = [helper.make_node("Reshape", ["input", "flat_shape"], ["flat"]),
             helper.make_node("Slice", ["flat", "starts", "ends"], ["output"])]
    save(os.path.join(out, "short"), helper.make_graph(nodes, "short", [x], [flat], inits))


if __name__ == "__main__":
    main(sys.argv[1])
