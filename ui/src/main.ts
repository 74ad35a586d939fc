import './app.css';
import { mount } from 'svelte';
import { connect } from './lib/shell/connect';
import App from './App.svelte';

connect();
mount(App, { target: document.getElementById('app')! });
